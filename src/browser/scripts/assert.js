(function(){var K=__KEYS__;var list=JSON.parse(__LIST__);
function txt(el){return (el.textContent||'').replace(/\s+/g,' ').trim();}
return list.map(function(a){a=a||{};var sel=a[K.AssertItem.selector]?a[K.AssertItem.selector]:null;var type=a[K.AssertItem.type],expected=a[K.AssertItem.expected];var r={type:type,selector:sel,pass:false};
if(expected!==undefined)r.expected=expected;
try{var el=function(){return sel===null?null:__FIND__(sel);};
switch(type){
case 'exists':r.pass=!!el();break;
case 'notExists':r.pass=!el();break;
case 'textContains':{var e1=el();r.actual=e1?txt(e1):null;r.pass=!!e1&&r.actual.indexOf(String(expected))>=0;break;}
case 'textEquals':{var e2=el();r.actual=e2?txt(e2):null;r.pass=!!e2&&r.actual===String(expected);break;}
case 'valueEquals':{var e3=el();r.actual=e3?String(e3.value):null;r.pass=!!e3&&r.actual===String(expected);break;}
case 'urlContains':r.actual=location.href;r.pass=location.href.indexOf(String(expected))>=0;break;
case 'count':{var w=sel===null?null:__WHERE__(sel);r.actual=w?w.d.querySelectorAll(w.s).length:0;}r.pass=r.actual===Number(expected);break;
default:r.error='unknown assert type: '+type;}}
catch(e){r.pass=false;r.error=String((e&&e.message)||e);}
return r;});})()
