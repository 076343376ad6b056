(function(){var el=document.querySelector(__SEL__);if(!el)return {ok:false,err:'notfound'};
return new Promise(function(done){var over=false;
function finish(v){if(over)return;over=true;document.removeEventListener('change',seen,true);document.removeEventListener('click',opening,true);done(v);}
function fileInput(t){return t&&t.tagName==='INPUT'&&String(t.type).toLowerCase()==='file';}
function selectorOf(t){return t.id?'#'+t.id:(t.getAttribute('name')?'input[name="'+t.getAttribute('name')+'"]':'input[type=file]');}
function opening(e){var t=e.target;if(!fileInput(t)||t.multiple||__COUNT__<2)return;
e.preventDefault();finish({ok:false,err:'single',input:selectorOf(t)});}
function seen(e){var t=e.target;if(!fileInput(t))return;
var names=[];for(var k=0;k<t.files.length;k++)names.push(t.files[k].name);
finish({ok:true,input:selectorOf(t),files:names});}
document.addEventListener('change',seen,true);document.addEventListener('click',opening,true);
try{if(el.scrollIntoView)el.scrollIntoView({block:'center'});el.click();}catch(e){finish({ok:false,err:'click failed: '+String(e)});return;}
setTimeout(function(){finish({ok:false,err:'nochooser'});},__WAIT__);});})()
