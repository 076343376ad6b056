(function(){var el=__FIND__(__SEL__);if(!el)return {ok:false,err:'notfound'};
var refused=null,doc=el.ownerDocument||document;
function fileInput(t){return t&&t.tagName==='INPUT'&&String(t.type).toLowerCase()==='file';}
function selectorOf(t){return t.id?'#'+t.id:(t.getAttribute('name')?'input[name="'+t.getAttribute('name')+'"]':'input[type=file]');}
function opening(e){var t=e.target;if(!fileInput(t)||t.multiple||__COUNT__<2)return;e.preventDefault();refused=selectorOf(t);}
doc.addEventListener('click',opening,true);
try{if(el.scrollIntoView)el.scrollIntoView({block:'center'});el.click();}catch(e){doc.removeEventListener('click',opening,true);return {ok:false,err:'click failed: '+String(e)};}
doc.removeEventListener('click',opening,true);
return refused?{ok:false,err:'single',input:refused}:{ok:true};})()
